# The countries whose flags the client shows: upper-case ISO 3166-1 alpha-2 code and the name
# of its flag image, assets/images/flags/<name>.svg. The names are the asset file names the
# application has always used, spelling included; they are not display names.
set(KH_COUNTRY_FLAGS
  "AE=United Arab Emirates" "AM=Armenia" "AR=Argentina" "AT=Austria" "AU=Australia"
  "BE=Belgium" "BG=Bolgaria" "BR=Brazil" "BY=Belarus" "CA=Canada" "CH=Swiss" "CL=Chilie"
  "CN=China" "CU=Cuba" "CZ=Czech" "DE=Germany" "DK=Denmark" "EE=Estonia" "ES=Spain"
  "FI=Finland" "FR=France" "GB=Britan" "GE=Georgia" "GN=Guinea" "GR=Greece" "HK=Hong Kong"
  "HR=Croatia" "HU=Hungary" "ID=Indonesia" "IE=Ireland" "IL=Israel" "IN=India" "IT=Italy"
  "JP=Japan" "KH=Cambodia" "KR=South Korea" "KZ=Kazahstan" "LT=Lithuania" "LV=Latvia"
  "ME=Montenegro" "MN=Mongolia" "MX=Mexico" "MY=Malaysia" "NL=Netherlands" "NO=Norway"
  "NP=Nepal" "NZ=New Zealand" "PK=Pakistan" "PL=Poland" "PT=Portugal" "RO=Romany" "RS=Serbia"
  "RU=Russia" "SA=Saudi Arabia" "SE=Sweden" "SG=Singapur" "TH=Thailand" "TN=Tunisia"
  "TR=Turkey" "UA=Ukraine" "US=USA" "VN=Vietnam" "ZA=South Africa"
)
